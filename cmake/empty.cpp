// Placeholder so that a layer without sources still forms a library.
namespace bidlark { [[maybe_unused]] static int emptyLayerPlaceholder = 0; }
