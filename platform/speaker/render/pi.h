// Pi, at the precision each user needs: double for the renderer and its
// measurements, long double for the step table's generator.
#pragma once

namespace speaker {

template <typename T>
constexpr T kPiAs = static_cast<T>(3.141592653589793238462643383279502884L);

constexpr double kPi = kPiAs<double>;

}  // namespace speaker
