// Builds the modules' shared precompiled header; holds no code of the kit.
