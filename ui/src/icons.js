// Font Awesome turns every `<i class="fa-solid fa-…">` into an inline SVG. "nest" puts the SVG
// inside the i element instead of replacing it, so Vue keeps owning the element it rendered.
// The stylesheet carries the kit's CSS, so the core adds no style element of its own.
window.FontAwesomeConfig = { autoReplaceSvg: 'nest', autoAddCss: false, observeMutations: true }
