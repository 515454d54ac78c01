/// <reference types="vite/client" />

// True in the builds that carry the fake core and the component gallery (the development server
// and the end-to-end build); false in the build that ships.
declare const __KESTRO_TEST_BUILD__: boolean;
