// SPDX-License-Identifier: GPL-3.0-or-later
// How the rows of a test table are named, for INSTANTIATE_TEST_SUITE_P.
#ifndef TABLE_NAMES_H
#define TABLE_NAMES_H

#include <string>

#include <gtest/gtest.h>

// The name of the test that a table row makes: the row's name field.
template <typename Row> std::string row_name(const testing::TestParamInfo<Row> &info)
{
    return info.param.name;
}

#endif
