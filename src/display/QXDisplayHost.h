// What the display asks of the engine session: showing a message to the host
// (a status-3 notification) and the host's build number. Both go to the
// engine session unless replaced here (tests replace them to see what the
// display says); messages are traced either way.
#pragma once
#include <string>

#include <boost/function.hpp>

namespace Vistarix {
namespace QXDisplayHost {

using MessageFunction = boost::function<void(const std::u16string&)>;
using BuildNumberFunction = boost::function<std::u16string()>;

void SetMessageFunction(const MessageFunction& fn);
void SetBuildNumberFunction(const BuildNumberFunction& fn);
void DisplayMessage(const std::u16string& text);
std::u16string GetBuildNumber();

}  // namespace QXDisplayHost
}  // namespace Vistarix
