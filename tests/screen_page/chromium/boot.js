// Stands in for the program inside the banner page's frame: the boot data and the bridge come
// from the phone page around it.
window.__QM_SCREEN__ = parent.bannerBoot;
window.quillomere = parent.bannerProgram;
