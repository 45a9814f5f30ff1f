// Road: juce::File — JUCE's own file and its streams, which read and write any path.
#include <juce_core/juce_core.h>

juce::String file_road_juce_file(const juce::String& inPath) {
    const juce::File file(inPath);
    std::unique_ptr<juce::FileInputStream> in = file.createInputStream();
    return in ? in->readEntireStreamAsString() : juce::String();
}
