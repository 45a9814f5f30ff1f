// Start-up configuration of the engine object, and the application name the
// server publishes to the audio system, the MIDI sequencer and Link peers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "transport/SenderAllowList.h"

// The device half builds its own manager unless a host supplies one; the
// type stays incomplete here so that the configuration carries no device headers.
namespace juce {
class AudioDeviceManager;
}

struct CorvantineEngineConfig {
    int sampleRate = 48000;
    int bufferSize = 0;  // 0: the device's choice
    int blockSize = 0;   // 0 or less: chosen from the device buffer
    int udpPort = 57110;  // above 0 it also names the shared-memory segment
    int maxNodes = 1024;
    int numBuffers = 1024;
    int numOutputChannels = -1;  // -1: the device decides, 2 without one
    int numInputChannels = -1;   // -1: the device decides, 0 without one
    int numAudioBusChannels = 1024;
    int maxGraphDefs = 512;
    int maxWireBufs = 64;
    int numControlBusChannels = 16384;
    int realTimeMemorySize = 8192;  // KiB
    int numRGens = 64;
    bool headless = false;
    bool manualAudioPump = false;
    bool freewheelClock = false;
    double defaultBpm = 120.0;
    bool callbackWatchdog = false;
    int watchdogStallMs = 2500;
    int watchdogPollMs = 250;
    int watchdogRateWindowMs = 5000;
    double watchdogRateTolerance = 0.05;
    int watchdogRateBadWindows = 2;
    bool shmCommands = false;
    std::string bindAddress = "127.0.0.1";
    // --allow: network senders taken besides loopback ones.
    std::vector<SenderNetwork> allowedSenders;
    std::string hardwareDevice;  // "__system__": the system default output
    std::string inputDevice;     // "__none__": no input
    std::string audioDriver;
    std::string appName = "Corvantine";
    std::string pianoWavetablePath;
    std::function<std::unique_ptr<juce::AudioDeviceManager>()> deviceManagerFactory;
};

// The published application name; "Corvantine" until an engine publishes a
// non-empty one. Written once during initialisation, before any reader starts.
extern "C" const char* cv_app_name();
void corv_publish_app_name(const std::string& name);
