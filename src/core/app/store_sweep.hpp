#pragma once

// The temporaries that store writes killed mid-way left behind, removed at start, before any
// store is read or written: a write leaves its temporary only when the process dies during it,
// and a launcher killed again and again would otherwise pile them up (each write sweeps only its
// own store's, and only an hour later).

namespace kestro::app {

// The configuration folder (this process's alone while it holds the folder's lock): every
// temporary. The data folder with the games' folders in it and the identity folder, which a
// launcher of another configuration folder may share: those no write can still be using.
void sweep_store_temporaries();

}  // namespace kestro::app
