// What the display asks of the engine session: showing a message to the host
// (a status-3 notification) and the host's build number. The session installs
// both when it starts; without them messages go to the trace only and the
// build number is empty.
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
