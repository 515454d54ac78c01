// When the self-update prompt shows, over the updater's mirror of the native state. Two checks
// look for a release at each start, the core's own and the page's a few seconds later, and both
// report what they find; the player answers once per release and session. So a release put off
// with "Later" is not offered again until the next start, whichever check finds it again, while
// a newer one is; and a check that runs while the offer is open leaves it open instead of closing
// it for the moment the check takes.
import { computed, ref, watch, type Ref } from 'vue';
import type { UpdatePhase, useAppUpdater } from '@/composables/useAppUpdater';

type AppUpdater = ReturnType<typeof useAppUpdater>;

export function useUpdatePrompt(updater: AppUpdater, splashShown: Ref<boolean>) {
  // Once the user chose to update, the prompt stays to show the download and, when that fails,
  // why; putting it off during the download only hides it, since the native side carries on.
  const updateChosen = ref(false);
  const hidden = ref(false);
  const putOffVersion = ref<string | null>(null);
  const recheckingOffer = ref(false);

  const phase = computed<UpdatePhase>(() => {
    if (!updateChosen.value) return 'offer';
    const status = updater.status.value;
    // The failure shows once the command has answered how it failed, a moment after its event.
    if (status === 'error') return updater.installing.value ? 'downloading' : 'failed';
    if (status === 'installing') return 'installing';
    return status === 'downloading' || updater.installing.value ? 'downloading' : 'offer';
  });

  const offered = computed(() => {
    if (!updater.isUpdateAvailable.value && !recheckingOffer.value) return false;
    const version = updater.updateInfo.value?.version ?? null;
    return putOffVersion.value === null || version !== putOffVersion.value;
  });

  const open = computed(() => !splashShown.value && !hidden.value && (offered.value || phase.value !== 'offer'));

  const releaseNotes = computed(() => {
    const notes = updater.updateInfo.value?.notes;
    return typeof notes === 'string' && notes !== '' ? [notes] : [];
  });

  watch(updater.status, (status, previous) => {
    const wasOffered = previous === 'available' || previous === 'readyToInstall' || recheckingOffer.value;
    recheckingOffer.value = status === 'checking' && wasOffered;
    // A new offer, or the failure of the update the user chose, shows the prompt again.
    if (status === 'available' || status === 'error') hidden.value = false;
  });

  function updateNow() {
    updateChosen.value = true;
    void updater.downloadAndInstall();
  }

  async function later() {
    if (phase.value === 'downloading' || phase.value === 'installing') {
      hidden.value = true;
      return;
    }
    // Read before the dismissal, which forgets the release.
    const version = updater.updateInfo.value?.version ?? null;
    await updater.dismiss();
    if (updater.status.value !== 'idle') return;
    updateChosen.value = false;
    recheckingOffer.value = false;
    if (version !== null) putOffVersion.value = version;
  }

  return { open, phase, releaseNotes, updateNow, later };
}
