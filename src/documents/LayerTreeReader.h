// Layer-tree nodes (QXSequence::JsonLayerTree): one node of a layer-tree
// document becomes one named layer under its parent.
#pragma once
