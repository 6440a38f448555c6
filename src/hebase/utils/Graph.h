#ifndef SRC_HEBASE_UTILS_GRAPH_H
#define SRC_HEBASE_UTILS_GRAPH_H

#include <set>
#include <vector>

#include "hebase/utils/SaveableBasic.h"

namespace ulvarix {

// A small directed graph over the node ids 0..n-1. Each node keeps the ordered list of its
// inbound nodes (the order is the order of the node's inputs). The topological order is
// cached; every change drops the cache.
class Graph : public SaveableBasic
{
  std::vector<std::vector<int>> graph;
  mutable std::vector<int> topologicalOrder;

  void checkNode(int n) const;
  void dropCache() { topologicalOrder.clear(); }
  bool hasNode(int n) const { return n >= 0 && n < static_cast<int>(graph.size()); }

  // For each node, the ids whose lists contain it, increasing, each once.
  std::vector<std::vector<int>> getAllOutboundNodes() const;

  // Removes the first occurrence of id from the list, if any.
  static void removeFirst(std::vector<int>& list, int id);

public:
  Graph() = default;
  ~Graph() override = default;

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;

  std::streamoff save(std::ostream& out) const override;

  // Refuses node ids outside the graph; drops a stored order that is not a valid one.
  std::streamoff load(std::istream& in) override;

  // Appends an unconnected node and returns its id.
  int addNode();

  // Adds a -> b, growing the graph to hold both ids. An existing edge is not added again.
  void addEdge(int a, int b);

  bool doesEdgeExists(int a, int b) const;

  // Removes the first occurrence of a from b's inbound list.
  void removeEdge(int a, int b);

  // Removes node n; later ids shift down by one.
  void removeNode(int n);

  // Connects n's inbound nodes directly to its outbound nodes, in n's place; n ends unconnected.
  void bypassNode(int n);

  // Inserts the unconnected node a between b and b's inbound nodes.
  void placeBefore(int a, int b);

  // Inserts the unconnected node a between b and b's outbound nodes.
  void placeAfter(int a, int b);

  // Moves a (wherever it is) to just before b, unless it already feeds b.
  void repositionBefore(int a, int b);

  // Moves a (wherever it is) to just after b, unless b already feeds it.
  void repositionAfter(int a, int b);

  int getNumNodes() const { return static_cast<int>(graph.size()); }
  int getNumEdges() const;

  std::vector<int> getInboundNodes(int n) const;

  // Increasing ids, each once.
  std::vector<int> getOutboundNodes(int n) const;

  // Position of the first occurrence of in within n's inbound list.
  int getInboundNodeIndex(int n, int in) const;

  // Kahn's order, smallest ready id first; fails with assert_error on a cycle.
  std::vector<int> getTopologicalOrder() const;

  std::set<int> getReachableNodes(int start, bool forward, bool backward) const;
  bool doAllNodesReachableFrom(int n) const;
  bool doAllNodesReach(int n) const;
  bool isSingleComponent() const;
};

} // namespace ulvarix

#endif
