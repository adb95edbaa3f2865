// What the display asks of the engine session: showing a message to the host
// (a status-3 notification), the host's build number, and handing the device
// description to a host callback (status 11). Each goes to the engine session
// unless replaced here (tests replace them to see what the display says);
// messages are traced either way.
#pragma once
#include <string>

#include <boost/function.hpp>
#include <vistarix/VistaroTypes.h>

namespace Vistarix {
namespace QXDisplayHost {

using MessageFunction = boost::function<void(const std::u16string&)>;
using BuildNumberFunction = boost::function<std::u16string()>;
using DescriptionFunction = boost::function<void(QXNotifyProc, void*, const std::u16string&)>;

void SetMessageFunction(const MessageFunction& fn);
void SetBuildNumberFunction(const BuildNumberFunction& fn);
void SetDescriptionFunction(const DescriptionFunction& fn);
void DisplayMessage(const std::u16string& text);
std::u16string GetBuildNumber();
// Sends the description to `notify` (nothing when it is null).
void DeliverDeviceDescription(QXNotifyProc notify, void* refCon, const std::u16string& text);

}  // namespace QXDisplayHost
}  // namespace Vistarix
