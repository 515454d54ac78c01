// The sign-in state of the backend session and the browser sign-in. Each caller gets its own
// copy; the core's session is the one truth, read again with `refreshAuthStatus`.
import { ref } from 'vue';
import { CODES, errorCode, errorText, invoke } from '@/bridge';
import type { AuthStatus, BrowserLoginResult } from '@/types/account';

const signedOut = (): AuthStatus => ({ isAuthenticated: false, email: null, webAccountId: null });

export function useAuth() {
  const authStatus = ref<AuthStatus>(signedOut());
  const isLoading = ref(false);
  const error = ref<string | null>(null);
  // The kind of the last failed sign-in (the core's code), read by the dialog.
  const errorKind = ref<string | null>(null);
  // The sign-in address to open by hand, once the core could open no browser for it.
  const browserAddress = ref<string | null>(null);
  // The sign-ins the page started, counted: one that is no longer the latest (cancelled, or
  // followed by another) leaves the state alone when it ends.
  let attempt = 0;

  async function refreshAuthStatus(): Promise<AuthStatus> {
    try {
      authStatus.value = await invoke('get_auth_status');
    } catch (e) {
      console.error('Failed to get auth status:', e);
    }
    return authStatus.value;
  }

  async function browserLogin(gameUid: string): Promise<BrowserLoginResult> {
    const mine = ++attempt;
    isLoading.value = true;
    error.value = null;
    errorKind.value = null;
    browserAddress.value = null;
    try {
      const answer = await invoke('browser_login', { gameUid });
      if (answer.success) {
        authStatus.value = { isAuthenticated: true, email: answer.email ?? null, webAccountId: answer.webAccountId ?? null };
      }
      return answer;
    } catch (e) {
      // A sign-in the page gave up ended as it should: no failure of this dialog's.
      if (mine !== attempt) return { success: false };
      error.value = errorText(e);
      errorKind.value = errorCode(e);
      throw e;
    } finally {
      if (mine === attempt) {
        isLoading.value = false;
        browserAddress.value = null;
      }
    }
  }

  // Ends the core's sign-in too: a cancelled one never completes later, nor fails into a newer
  // one's dialog.
  function cancelLogin(): void {
    attempt++;
    isLoading.value = false;
    error.value = null;
    errorKind.value = null;
    browserAddress.value = null;
    invoke('cancel_browser_login').catch((e) => console.error('Failed to cancel the sign-in:', e));
  }

  // The core could open no browser for the sign-in under way: its address, to open by hand.
  function offerAddress(address: string): void {
    if (isLoading.value) browserAddress.value = address;
  }

  async function logout(): Promise<void> {
    try {
      await invoke('logout');
      authStatus.value = signedOut();
    } catch (e) {
      console.error('Failed to logout:', e);
      throw e;
    }
  }

  return {
    authStatus,
    isLoading,
    error,
    errorKind,
    browserAddress,
    refreshAuthStatus,
    browserLogin,
    cancelLogin,
    offerAddress,
    logout,
  };
}

// The message of each kind of failed sign-in the dialog explains in its own words.
const AUTH_ERROR_KEYS: Readonly<Record<string, string>> = {
  [CODES.SIGN_IN_CANCELLED]: 'auth.errors.cancelledTimeout',
  [CODES.API_NOT_CONFIGURED]: 'auth.errors.initializing',
  [CODES.BROWSER_FAILED]: 'auth.errors.browserFailed',
  [CODES.NETWORK_ERROR]: 'auth.errors.networkError',
};

// What the sign-in dialog shows for a failed sign-in: a message key for the kinds above, else the
// failure's own text.
export function authErrorMessage(kind: string | null, text: string): { key: string } | { text: string } {
  const key = kind === null ? undefined : AUTH_ERROR_KEYS[kind];
  return key ? { key } : { text };
}
