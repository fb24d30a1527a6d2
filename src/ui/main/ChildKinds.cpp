/*
 * Keeps the table of child-window kinds in the order of the open menus and serves it two ways:
 * whole, as a span over the static array, or one entry by its saved number.
 */
#include "ui/main/ChildKinds.h"

#include <array>

namespace {

// In the order of the "open" menus.
constexpr std::array<TViewKindInfo, 15> kKinds = {{
    {vkGraphicPhaseDiff, vfGraphic, 0, "ViewGraphicPhaseDiff", "Graph Phase Difference"},
    {vkGraphicFreqAbs, vfGraphic, 1, "ViewGraphicFrequency", "Graph Absolute Frequency"},
    {vkGraphicFreqRel, vfGraphic, 2, "ViewGraphicFreqRel", "Graph Relative Frequency"},
    {vkTextPhase, vfText, 0, "ViewTextPhase", "Text Phase"},
    {vkTextPhaseDiff, vfText, 1, "ViewTextPhaseDiff", "Text Phase Difference"},
    {vkTextFreqAbs, vfText, 2, "ViewTextFrequency", "Text Absolute Frequency"},
    {vkTextFreqRel, vfText, 3, "ViewTextFreqRel", "Text Relative Frequency"},
    {vkFDI, vfFDI, -1, "ViewFDI", "&Digital Inputs"},
    {vkRawData, vfRaw, -1, "ViewRawData", "Text RawData"},
    {vkStability, vfStability, -1, "ViewStability", "Stability"},
    {vkTextSensor, vfSensorText, -1, "ViewTextSensor", "Text"},
    {vkGraphicSensor, vfSensorGraphic, -1, "ViewGraphicSensor", "Graph Sensor"},
    {vkMessages, vfMessages, -1, nullptr, "Messages"},
    {vkGraphicCustom, vfGraphic, -1, nullptr, "Graph"},
    {vkTextCustom, vfText, -1, nullptr, "Text"},
}};

}  // namespace

std::span<const TViewKindInfo> ViewKinds() { return kKinds; }

const TViewKindInfo* ViewKindInfo(int kind) {
  // A linear pass that answers the first entry whose Kind equals the number. Each kind appears
  // once, so 9 gives the vfFDI entry with mode -1, while 0 or 16 run the loop out and give
  // nullptr.
  for (const TViewKindInfo& k : kKinds)
    if (k.Kind == kind) return &k;
  return nullptr;
}
