#pragma once
// How the worker's boxes begin. The run's cause (frontend/run_cause) is told from them for every
// front end, so each opening is written once, here.

namespace qr::box_text {

inline constexpr char kCantOpenPort[] = "Can't open port!";
inline constexpr char kPortLost[] = "The serial port was lost";
inline constexpr char kOpenPgm1Failed[] = "Open pgm1 failed!";
inline constexpr char kOpenPgm2Failed[] = "Open pgm2 failed!";
inline constexpr char kLoader1[] = "The first-stage loader";
inline constexpr char kLoader2[] = "The second-stage loader";
inline constexpr char kLoaderFile[] = "The loader file";

}  // namespace qr::box_text
