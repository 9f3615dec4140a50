// Builds the tests' shared precompiled header; links nothing of the kit.
