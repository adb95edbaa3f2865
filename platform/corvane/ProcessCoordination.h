// The process-coordination client: the media link's shared binary data.
#pragma once

namespace processcoordination {

// Initialises the client; true when it is usable.
bool InitializeClient();
void UninitializeClient();
bool IsClientInitialized();

}  // namespace processcoordination
