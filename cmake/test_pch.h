// Headers precompiled once for every test executable: the Asio set plus GoogleTest and
// GoogleMock, which otherwise cost each test file seconds of parsing, and the instances that
// many test files use (pch_test_uses.h).
#pragma once
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "cmake/asio_pch.h"
#include "cmake/pch_test_uses.h"
