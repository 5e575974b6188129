// Carrier of the UI's precompiled header; holds no code of its own.
