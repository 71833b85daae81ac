// The settings jemalloc reads at start in the programs that link it (see
// velmora_use_jemalloc): freed pages stay with the process for reuse instead
// of going back to the system, so the large short-lived buffers of a forward
// pass are not faulted in again for every operation and every chunk. The
// engines hand them back in one go when a separation ends
// (release_free_memory), so an idle application does not keep a run's peak.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "dirty_decay_ms:-1,muzzy_decay_ms:-1";
}
