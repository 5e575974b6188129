// Carrier of the kernel's precompiled header; holds no code of its own.
