// Carrier of the precompiled gtkmm test header; holds no code of its own.
