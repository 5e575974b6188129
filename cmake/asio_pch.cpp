// Carrier of the precompiled Asio header; holds no code of its own.
