// Headers precompiled once for every test executable: the Asio set plus GoogleTest and
// GoogleMock, which otherwise cost each test file seconds of parsing.
#pragma once
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "cmake/asio_pch.h"
