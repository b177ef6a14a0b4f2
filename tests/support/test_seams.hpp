#pragma once

#include <gtest/gtest.h>

// The hooks that let a test fail a rename or a link, or stop the agent at a step of credential
// replacement, are built into debug builds only (TARVANE_TEST_SEAMS, set for the tests in the
// same configurations as for the code). A test that needs them is skipped in other builds
// instead of waiting for something that cannot happen.
#ifdef TARVANE_TEST_SEAMS
#define SEAMS_OR_SKIP() (void)0
#else
#define SEAMS_OR_SKIP() GTEST_SKIP() << "the test seams are built into debug builds only"
#endif
