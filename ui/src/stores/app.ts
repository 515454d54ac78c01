// Application-wide status: name and version, loading, the last update information, and the
// network status record whose keys are those of the core's network status.
import { defineStore } from 'pinia';
import { computed, ref } from 'vue';
import type { NetworkStatus } from '@/types/network';

export interface AppInfo {
  name: string;
  version: string;
}

export interface UpdateInfo {
  available: boolean;
  version?: string;
  notes?: string;
  [key: string]: unknown;
}

export type { NetworkStatus };

export const useAppStore = defineStore('app', () => {
  // The version is the core's (`plugin:app|version`), set by the root once it answered.
  const appInfo = ref<AppInfo>({ name: 'Kestro Launcher', version: '' });
  const isOnline = ref(true);
  const isLoading = ref(true);
  const updateInfo = ref<UpdateInfo>({ available: false });
  const isUpdateModalOpen = ref(false);
  const networkStatus = ref<NetworkStatus>({
    isOnline: true,
    offlineModeEnabled: false,
    usingCachedData: false,
    lastCheckAt: null,
    lastErrorKind: null,
  });

  const isEffectivelyOffline = computed(() => networkStatus.value.offlineModeEnabled || !networkStatus.value.isOnline);
  const isUsingCachedData = computed(() => networkStatus.value.usingCachedData);
  const lastNetworkError = computed(() => networkStatus.value.lastErrorKind);

  const setAppInfo = (info: AppInfo) => void (appInfo.value = info);
  const setOnlineStatus = (flag: boolean) => void (isOnline.value = flag);
  const setLoading = (flag: boolean) => void (isLoading.value = flag);
  function setUpdateInfo(info: UpdateInfo): void {
    updateInfo.value = info;
    if (info.available) isUpdateModalOpen.value = true;
  }
  const closeUpdateModal = () => void (isUpdateModalOpen.value = false);
  function setNetworkStatus(status: NetworkStatus): void {
    networkStatus.value = status;
    isOnline.value = status.isOnline;
  }
  function setUsingCachedData(flag: boolean): void {
    networkStatus.value = { ...networkStatus.value, usingCachedData: flag };
  }

  return {
    appInfo,
    isOnline,
    isLoading,
    updateInfo,
    isUpdateModalOpen,
    networkStatus,
    isEffectivelyOffline,
    isUsingCachedData,
    lastNetworkError,
    setAppInfo,
    setOnlineStatus,
    setLoading,
    setUpdateInfo,
    closeUpdateModal,
    setNetworkStatus,
    setUsingCachedData,
  };
});
