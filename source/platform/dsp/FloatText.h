#pragma once
// Texts of parameter values for the plug algorithms: a value printed with a
// fixed number of decimals, and the leading number of a text read back.

#include <span>

/** Prints value with the given number of decimals ("%.<decimals>f") into out, always terminated and
    cut to fit; a negative number of decimals counts as 0. An empty out receives nothing. */
void formatFloat(int decimals, std::span<char> out, float value) noexcept;

/** The leading decimal number of text as atof reads it (0 when there is none), looking at no more
    than its first 255 characters; -1 for a null text. The text is not modified. */
double parseFloat(const char* text) noexcept;
