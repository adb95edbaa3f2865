// Vector helpers of the music analysis. Vectors are 1-based: element 0 is a
// placeholder that is neither read nor written unless a function says so.
// Only the medians serve the analysis; the rest are kept for completeness.
#pragma once

#include <vector>

std::vector<float> Extract(std::vector<float>& v, int lo, int hi);
void AddInPlace(std::vector<float>& a, const std::vector<float>& b);
void AddInPlace(std::vector<std::vector<float>>& m, float c);
void SubtractInPlace(std::vector<float>& a, const std::vector<float>& b);
void MultiplyInPlace(std::vector<float>& a, const std::vector<float>& b);
void Rectify(std::vector<float>& v);
void Rectify(std::vector<std::vector<float>>& m);
void DivideInPlace(std::vector<float>& v, float c);
void DivideInPlace(std::vector<float>& a, std::vector<float>& b);
int IndexMax(std::vector<float>& v);
float ValueMax(std::vector<float>& v);
int length(const std::vector<float>& v);
float MaxBandVector(const std::vector<float>& v);
void NormalizeInplace(std::vector<float>& v);
float sum(std::vector<float>& v, int lo, int hi);
float sum(std::vector<float>& v);
float CalcMean(std::vector<float>& v, int lo, int hi);
float StdDev(std::vector<float>& v, int lo, int hi);
float max(const std::vector<float>& v, int lo, int hi);
float max(const std::vector<float>& v);
// Median of all elements, element 0 included: the middle value for an odd
// count, the mean of the two middle values for an even count.
float median(const std::vector<float>& v);
// Median of v[lo .. hi].
float median(const std::vector<float>& v, int lo, int hi);
float VecMedian(std::vector<float>& v, int lo, int hi);
