// The unit that builds the test binaries' shared precompiled header.
