#pragma once
// How a line of received bytes looks in the list: UTF-8 as it is, each broken sequence as U+FFFD,
// and control bytes as their visible symbols (carriage return as U+240D), since a list shows
// nothing for them.

#include <QString>
#include <string>

namespace qr {

QString ReceivedLineText(const std::string& bytes);

}  // namespace qr
