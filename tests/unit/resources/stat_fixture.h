// /proc/stat fixtures for the sampling and report tests: files in a temporary directory of
// their own.
#pragma once

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace test {



} // namespace test
