// Carrier of the precompiled test header; holds no code of its own.
