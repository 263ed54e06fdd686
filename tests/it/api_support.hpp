#pragma once
// The REST suites' fixture moved to api_fixture.hpp; this name stays until every suite includes that one.
#include "api_fixture.hpp"
