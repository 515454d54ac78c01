// The sign-in state of the backend session and the browser sign-in. Each caller gets its own
// copy; the core's session is the one truth, read again with `refreshAuthStatus`.
import { ref } from 'vue';
import { errorText, invoke } from '@/bridge';
import type { AuthStatus, BrowserLoginResult } from '@/types/account';

const signedOut = (): AuthStatus => ({ isAuthenticated: false, email: null, webAccountId: null });

export function useAuth() {
  const authStatus = ref<AuthStatus>(signedOut());
  const isLoading = ref(false);
  const error = ref<string | null>(null);

  async function refreshAuthStatus(): Promise<AuthStatus> {
    try {
      authStatus.value = await invoke('get_auth_status');
    } catch (e) {
      console.error('Failed to get auth status:', e);
    }
    return authStatus.value;
  }

  async function browserLogin(gameUid: string): Promise<BrowserLoginResult> {
    isLoading.value = true;
    error.value = null;
    try {
      const answer = await invoke('browser_login', { gameUid });
      if (answer.success) {
        authStatus.value = { isAuthenticated: true, email: answer.email ?? null, webAccountId: answer.webAccountId ?? null };
      }
      return answer;
    } catch (e) {
      error.value = errorText(e);
      throw e;
    } finally {
      isLoading.value = false;
    }
  }

  // The core's sign-in has no cancel: it keeps waiting for the browser until it ends by itself.
  function cancelLogin(): void {
    isLoading.value = false;
    error.value = null;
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

  return { authStatus, isLoading, error, refreshAuthStatus, browserLogin, cancelLogin, logout };
}

// What the sign-in dialog shows for a failed sign-in: a message key for the failures the core is
// known to give, else the failure's own text.
export function authErrorMessage(text: string): { key: string } | { text: string } {
  const lower = text.toLowerCase();
  if (lower.includes('cancelled') || lower.includes('timed out')) return { key: 'auth.errors.cancelledTimeout' };
  if (lower.includes('not configured') || lower.includes('initialize')) return { key: 'auth.errors.initializing' };
  if (lower.includes('browser')) return { key: 'auth.errors.browserFailed' };
  if (lower.includes('network')) return { key: 'auth.errors.networkError' };
  return { text };
}
