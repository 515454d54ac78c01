// The downloads view's live series: once a second, the total network rate and the disk rate
// (growth of the downloaded bytes per second of wall time), 32 samples each, from the
// component's mount to its unmount. Both start flat.
import { onMounted, onUnmounted, ref } from 'vue';

export const SAMPLE_COUNT = 32;
export const SAMPLE_INTERVAL_MS = 1000;

const flat = () => new Array<number>(SAMPLE_COUNT).fill(0);

function pushed(series: number[], value: number): number[] {
  const next = [...series, value];
  return next.length > SAMPLE_COUNT ? next.slice(next.length - SAMPLE_COUNT) : next;
}

export function useTransferSamples(read: () => { speed: number; downloaded: number }) {
  const network = ref(flat());
  const disk = ref(flat());
  let lastDownloaded = 0;
  let lastTime = 0;
  let timer: ReturnType<typeof setInterval> | undefined;

  function sample(): void {
    const now = Date.now();
    const { speed, downloaded } = read();
    // A tick that comes early divides by one whole second, so bunched ticks do not inflate the rate.
    const elapsed = Math.max(1, (now - lastTime) / 1000);
    network.value = pushed(network.value, speed);
    disk.value = pushed(disk.value, Math.max(0, downloaded - lastDownloaded) / elapsed);
    lastDownloaded = downloaded;
    lastTime = now;
  }

  onMounted(() => {
    lastDownloaded = read().downloaded;
    lastTime = Date.now();
    timer = setInterval(sample, SAMPLE_INTERVAL_MS);
  });
  onUnmounted(() => clearInterval(timer));

  return { network, disk };
}
