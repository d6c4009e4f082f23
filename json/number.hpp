// Doubles as text, in the shortest digits that read back to the same double.
#pragma once

#include <string>

namespace jsonio {

// JSON's form: plain decimal ("100", "0.000001", "100000000000000000000"), switching to an
// exponent only when the value is not zero and its magnitude is below 1e-6 or at least 1e21
// ("1e-7", "1.5e+21").
std::string json_number(double v);

// The general form used where a value is shown as plain text: plain decimal while the decimal
// exponent is between -4 and 5, otherwise an exponent of at least two digits with its sign
// ("1e+06", "1.234e-05", "123456", "0.0001").
std::string text_number(double v);

}  // namespace jsonio
