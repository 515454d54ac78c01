// The one rule of the create forms: the backend has the others (3 to 32 characters is its
// promise; only the minimum is checked here).
export const MIN_USERNAME_LENGTH = 3;
