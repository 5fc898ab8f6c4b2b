#pragma once
// The largest step between two neighbouring samples of what a test heard, and where it is: a click is a step
// beyond what the signal itself takes between samples.

#include <cmath>
#include <cstddef>
#include <vector>

struct cLargestStep
{
    float size = 0.0f;
    size_t at = 0; ///< the later sample of the step
};

inline cLargestStep largestStepIn(const std::vector<float>& heard)
{
    cLargestStep largest;
    for (size_t j = 1; j < heard.size(); ++j)
        if (std::fabs(heard[j] - heard[j - 1]) > largest.size)
        {
            largest.size = std::fabs(heard[j] - heard[j - 1]);
            largest.at = j;
        }
    return largest;
}
