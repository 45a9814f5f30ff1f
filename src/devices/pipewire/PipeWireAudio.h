// The PipeWire back end's entry points, free of PipeWire's own headers.
#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <memory>

const char* pipeWireDefaultDeviceName();
const char* pipeWirePatchbayDeviceName();

// Null when libpipewire or one of its functions is missing. Does not connect.
std::unique_ptr<juce::AudioIODeviceType> createPipeWireAudioIODeviceType();

// Whether a PipeWire daemon takes a connection now (connecting if there was
// none, or none since the daemon last went away); false at once without
// one, or without the library.
bool pipeWireDaemonAnswers();
