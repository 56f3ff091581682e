#pragma once

#include "platform/audio_objects.h"
#include "platform/bluetooth.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/preferences.h"
#include "platform/processes.h"

namespace platform {

// Every service the guard uses, handed to the run from main (or from a test).
struct Platform {
  Processes& processes;
  Preferences& preferences;
  AudioObjects& audio;
  Files& files;
  Bluetooth& bluetooth;
  Log& log;
};

}  // namespace platform
