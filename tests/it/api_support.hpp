#pragma once
// The REST suites' fixture is api_fixture.hpp; include that. This name forwards to it only until the fixtures
// of suites still being written elsewhere switch over, and then goes.
#include "api_fixture.hpp"
