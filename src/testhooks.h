// Declares TestHooks: numbered steps of an update at which a test build can kill itself.
#pragma once

// Crash tests need reproducible points at which the updater dies. Each file operation, write and
// hand-over of an update is a step; a build with MV3_TEST_HOOKS counts them per process and,
// when MV3_TEST_KILL_AT is "<phase>:<n>" (phase 1 = the updater updates itself, 2 = the client
// is updated), kills itself with SIGKILL at its n-th step. Other builds do nothing here.
class TestHooks
{
public:
    static void step(const char *what);
    // With MV3_TEST_CLIENT_FSIZE set, the second phase can write no file beyond that many bytes,
    // as on a full disk (writes fail with EFBIG instead of a signal).
    static void limitFileSize();
};
