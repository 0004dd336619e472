// SPDX-License-Identifier: GPL-3.0-or-later
// How the rows of a test table are named, for INSTANTIATE_TEST_SUITE_P.
#ifndef TABLE_NAMES_H
#define TABLE_NAMES_H

#include <ostream>
#include <string>

#include <gtest/gtest.h>

// The name of the test that a table row makes: the row's name field.
template <typename Row> std::string row_name(const testing::TestParamInfo<Row> &info)
{
    return info.param.name;
}

// Writes a row as GoogleTest shows a test's parameter (in a failure's
// "where GetParam() = ..."): by the row's name field.  A test file brings it
// in with `using table_rows::operator<<;` in the namespace of its rows, where
// GoogleTest's printer looks for it.
namespace table_rows {
template <typename Row>
auto operator<<(std::ostream &os, const Row &row) -> decltype(os << row.name)
{
    return os << row.name;
}
} // namespace table_rows

#endif
