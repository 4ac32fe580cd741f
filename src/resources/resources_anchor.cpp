// The artwork compiled in by the build has no code of its own.
