// Every JSON form of the media link's records, in one include.
#pragma once
#include "link/WireBasicTypes.h"
#include "link/WireRecords.h"
#include "link/WireRenderOptions.h"
#include "link/WireSourceInfo.h"
#include "tovcore/JSONText.h"
#include "tovcore/Serialization.h"
