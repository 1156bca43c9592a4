// CUtlRBTree: a red-black tree whose nodes live in one CUtlMemory array and link by index.
//
// Promises:
// - Nodes are recycled through a free list (a free node's left link is its own index, its right
//   link the next free node), so insertion and removal allocate only when the array grows.
// - Elements are ordered by the less function; the tree holds distinct elements.
// - Growing past what the index type can address is fatal ("CUtlRBTree overflow ...").
// - Count and the free list are the caller's business after RemoveAt (FreeNode does both).
#pragma once

#include <cstdint>

#include "vorl0/platform.h"
#include "vorl0/utlmemory.h"

template <class T, class I>
struct UtlRBTreeNode_t
{
    I m_nLeft;
    I m_nRight;
    I m_nParent;
    I m_nTag; // colour: 0 red, 1 black
    T m_Element;
};

template <class T, class I = int>
class CUtlRBTree
{
public:
    using Node_t = UtlRBTreeNode_t<T, I>;
    using LessFunc_t = bool (*)(const T& a, const T& b);

    static constexpr I kInvalidIndex = static_cast<I>(-1);
    static constexpr I kRed = 0;
    static constexpr I kBlack = 1;

    // Address order, for trees of pointers.
    static bool LessPointer(const T& a, const T& b)
    {
        return reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b);
    }

    explicit CUtlRBTree(LessFunc_t less = nullptr) : m_LessFunc(less) {}
    ~CUtlRBTree() { RemoveAll(); }
    CUtlRBTree(const CUtlRBTree&) = delete;
    CUtlRBTree& operator=(const CUtlRBTree&) = delete;

    void SetLessFunc(LessFunc_t less) { m_LessFunc = less; }

    int Count() const { return m_NumElements; }
    I Root() const { return m_Root; }
    I FirstFree() const { return m_FirstFree; }
    I LastAlloc() const { return m_LastAlloc; }
    int NumAllocated() const { return m_Elements.NumAllocated(); }

    I LeftChild(I i) const { return Links(i).m_nLeft; }
    I RightChild(I i) const { return Links(i).m_nRight; }
    I Parent(I i) const { return Links(i).m_nParent; }
    bool IsRed(I i) const { return i != kInvalidIndex && Links(i).m_nTag == kRed; }
    bool IsBlack(I i) const { return !IsRed(i); }
    T& Element(I i) { return m_Elements[i].m_Element; }
    const T& Element(I i) const { return m_Elements[i].m_Element; }
    bool IsFreeNode(I i) const { return Links(i).m_nLeft == i; }

    // A node from the free list, else the next never-used one, growing the array when needed.
    I NewNode();

    // Walks from the root (less: left, else right), links a new red node there and rebalances.
    I Insert(const T& element);

    // The node holding element, or kInvalidIndex.
    I Find(const T& element) const;

    // Unlinks the node and rebalances; the node is not freed and the count is not changed.
    void RemoveAt(I node);

    // Puts an unlinked node on the free list and counts it out of the tree.
    void FreeNode(I node)
    {
        Node_t& n = m_Elements[node];
        n.m_nLeft = node;
        n.m_nRight = m_FirstFree;
        m_FirstFree = node;
        --m_NumElements;
    }

    // Every used node onto the free list; root -1, count 0. The array stays.
    void FreeAllNodes();

    // FreeAllNodes, then the array is released and the free list and highest index reset.
    void RemoveAll();

    // In-order walk: the leftmost node, then successors; kInvalidIndex at the end.
    I FirstInorder() const;
    I NextInorder(I node) const;

    void InsertRebalance(I node);
    // The deletion fix-up from node, whose parent is given because node may be nil (-1).
    void RemoveRebalance(I node, I parent);
    void RotateLeft(I node) { Rotate(node, false); }
    void RotateRight(I node) { Rotate(node, true); }

private:
    Node_t& Links(I i) { return m_Elements[i]; }
    const Node_t& Links(I i) const { return m_Elements[i]; }
    void SetColor(I i, I color)
    {
        if (i != kInvalidIndex)
            m_Elements[i].m_nTag = color;
    }
    I Child(I i, bool right) const { return right ? Links(i).m_nRight : Links(i).m_nLeft; }
    void SetChild(I i, bool right, I child)
    {
        if (right)
            Links(i).m_nRight = child;
        else
            Links(i).m_nLeft = child;
    }
    void Rotate(I node, bool toRight);
    // Makes replacement take old's place under old's parent (or as the root).
    void ReplaceChild(I parent, I old, I replacement);
    I LeftmostOf(I node) const
    {
        while (LeftChild(node) != kInvalidIndex)
            node = LeftChild(node);
        return node;
    }

    LessFunc_t m_LessFunc;
    CUtlMemory<Node_t, I> m_Elements;
    I m_Root = kInvalidIndex;
    I m_NumElements = 0;
    I m_FirstFree = kInvalidIndex;
    I m_LastAlloc = kInvalidIndex;
};

template <class T, class I>
I CUtlRBTree<T, I>::NewNode()
{
    I node;
    if (m_FirstFree != kInvalidIndex)
    {
        node = m_FirstFree;
        m_FirstFree = Links(node).m_nRight;
    }
    else
    {
        node = m_LastAlloc + 1;
        if (node < 0 || node >= m_Elements.NumAllocated())
            m_Elements.Grow();
        if (node < 0 || node >= m_Elements.NumAllocated())
            Plat_FatalErrorMsg("CUtlRBTree overflow with %u elements!\n",
                               static_cast<unsigned>(m_NumElements));
        m_LastAlloc = node;
    }
    return node;
}

template <class T, class I>
I CUtlRBTree<T, I>::Insert(const T& element)
{
    I parent = kInvalidIndex;
    bool leftChild = false;
    for (I walk = m_Root; walk != kInvalidIndex;)
    {
        parent = walk;
        leftChild = m_LessFunc(element, Element(walk));
        walk = leftChild ? LeftChild(walk) : RightChild(walk);
    }
    const I node = NewNode();
    Node_t& n = m_Elements[node];
    n.m_Element = element;
    n.m_nParent = parent;
    n.m_nLeft = kInvalidIndex;
    n.m_nRight = kInvalidIndex;
    n.m_nTag = kRed;
    if (parent == kInvalidIndex)
        m_Root = node;
    else if (leftChild)
        Links(parent).m_nLeft = node;
    else
        Links(parent).m_nRight = node;
    InsertRebalance(node);
    ++m_NumElements;
    return node;
}

template <class T, class I>
I CUtlRBTree<T, I>::Find(const T& element) const
{
    I walk = m_Root;
    while (walk != kInvalidIndex)
    {
        if (m_LessFunc(element, Element(walk)))
            walk = LeftChild(walk);
        else if (m_LessFunc(Element(walk), element))
            walk = RightChild(walk);
        else
            return walk;
    }
    return kInvalidIndex;
}

template <class T, class I>
void CUtlRBTree<T, I>::ReplaceChild(I parent, I old, I replacement)
{
    if (parent == kInvalidIndex)
        m_Root = replacement;
    else if (LeftChild(parent) == old)
        Links(parent).m_nLeft = replacement;
    else
        Links(parent).m_nRight = replacement;
}

template <class T, class I>
void CUtlRBTree<T, I>::RemoveAt(I node)
{
    // The node cut out of its position: the node itself, or its successor when it has two
    // children.
    const I cut = (LeftChild(node) == kInvalidIndex || RightChild(node) == kInvalidIndex)
                      ? node
                      : LeftmostOf(RightChild(node));
    const I child = LeftChild(cut) != kInvalidIndex ? LeftChild(cut) : RightChild(cut);
    I childParent = Parent(cut);
    if (child != kInvalidIndex)
        Links(child).m_nParent = childParent;
    ReplaceChild(childParent, cut, child);
    const bool removedBlack = IsBlack(cut);

    if (cut != node)
    {
        if (childParent == node)
            childParent = cut;
        Node_t& c = Links(cut);
        const Node_t& n = Links(node);
        c.m_nParent = n.m_nParent;
        c.m_nLeft = n.m_nLeft;
        c.m_nRight = n.m_nRight;
        c.m_nTag = n.m_nTag;
        ReplaceChild(c.m_nParent, node, cut);
        if (c.m_nLeft != kInvalidIndex)
            Links(c.m_nLeft).m_nParent = cut;
        if (c.m_nRight != kInvalidIndex)
            Links(c.m_nRight).m_nParent = cut;
    }

    // A black node gone leaves its side one black short, also when nothing replaced it.
    if (removedBlack)
        RemoveRebalance(child, childParent);
}

template <class T, class I>
void CUtlRBTree<T, I>::InsertRebalance(I node)
{
    while (node != m_Root && IsRed(Parent(node)))
    {
        I parent = Parent(node);
        const I grandparent = Parent(parent);
        // The mirror images differ only in which side is which.
        const bool parentOnRight = parent == RightChild(grandparent);
        const I uncle = Child(grandparent, !parentOnRight);
        if (IsRed(uncle))
        {
            SetColor(parent, kBlack);
            SetColor(uncle, kBlack);
            SetColor(grandparent, kRed);
            node = grandparent;
            continue;
        }
        if (node == Child(parent, !parentOnRight))
        {
            node = parent;
            Rotate(node, parentOnRight);
            parent = Parent(node);
        }
        SetColor(parent, kBlack);
        SetColor(grandparent, kRed);
        Rotate(grandparent, !parentOnRight);
    }
    SetColor(m_Root, kBlack);
}

template <class T, class I>
void CUtlRBTree<T, I>::RemoveRebalance(I node, I parent)
{
    while (node != m_Root && IsBlack(node))
    {
        const bool nodeOnRight = node != LeftChild(parent);
        I sibling = Child(parent, !nodeOnRight);
        if (IsRed(sibling))
        {
            SetColor(sibling, kBlack);
            SetColor(parent, kRed);
            Rotate(parent, nodeOnRight);
            sibling = Child(parent, !nodeOnRight);
        }
        if (IsBlack(LeftChild(sibling)) && IsBlack(RightChild(sibling)))
        {
            SetColor(sibling, kRed);
            node = parent;
            parent = Parent(node);
            continue;
        }
        if (IsBlack(Child(sibling, !nodeOnRight)))
        {
            SetColor(Child(sibling, nodeOnRight), kBlack);
            SetColor(sibling, kRed);
            Rotate(sibling, !nodeOnRight);
            sibling = Child(parent, !nodeOnRight);
        }
        SetColor(sibling, Links(parent).m_nTag);
        SetColor(parent, kBlack);
        SetColor(Child(sibling, !nodeOnRight), kBlack);
        Rotate(parent, nodeOnRight);
        node = m_Root;
    }
    SetColor(node, kBlack);
    SetColor(m_Root, kBlack);
}

template <class T, class I>
void CUtlRBTree<T, I>::Rotate(I node, bool toRight)
{
    // Rotating left lifts the right child; rotating right lifts the left one.
    const I pivot = Child(node, !toRight);
    const I inner = Child(pivot, toRight);
    SetChild(node, !toRight, inner);
    if (inner != kInvalidIndex)
        Links(inner).m_nParent = node;
    const I parent = Parent(node);
    Links(pivot).m_nParent = parent;
    ReplaceChild(parent, node, pivot);
    SetChild(pivot, toRight, node);
    Links(node).m_nParent = pivot;
}

template <class T, class I>
void CUtlRBTree<T, I>::FreeAllNodes()
{
    for (I i = 0; i <= m_LastAlloc; ++i)
    {
        // Nodes already free stay where they are on the list; pushing them again would make
        // it hand one node out twice.
        if (!IsFreeNode(i))
        {
            Links(i).m_nLeft = i;
            Links(i).m_nRight = m_FirstFree;
            m_FirstFree = i;
        }
    }
    m_Root = kInvalidIndex;
    m_NumElements = 0;
}

template <class T, class I>
void CUtlRBTree<T, I>::RemoveAll()
{
    FreeAllNodes();
    m_Elements.Purge();
    m_FirstFree = kInvalidIndex;
    m_LastAlloc = kInvalidIndex;
}

template <class T, class I>
I CUtlRBTree<T, I>::FirstInorder() const
{
    return m_Root == kInvalidIndex ? kInvalidIndex : LeftmostOf(m_Root);
}

template <class T, class I>
I CUtlRBTree<T, I>::NextInorder(I node) const
{
    if (RightChild(node) != kInvalidIndex)
        return LeftmostOf(RightChild(node));
    I parent = Parent(node);
    while (parent != kInvalidIndex && node == RightChild(parent))
    {
        node = parent;
        parent = Parent(node);
    }
    return parent;
}
