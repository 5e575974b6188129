// Carrier of the precompiled gtkmm header; holds no code of its own.
