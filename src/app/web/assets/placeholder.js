// A stand-in for the launcher's interface: it asks the core for a value through the bridge,
// listens to an event and shows both. Every step is also written to the console, which the
// launcher's log receives.

const COMMAND = 'get_settings';
const ARGS = {};
const EVENT = 'shell-echo';
const LOGO_GAME = 'placeholder';

const bridge = window.__KESTRO_BRIDGE__;

function show(id, text, state) {
  const el = document.getElementById(id);
  el.textContent = text;
  el.className = state;
}

async function main() {
  if (!bridge) {
    show('command', 'The bridge to the core is not available.', 'error');
    console.error('placeholder: no bridge');
    return;
  }
  // Set by the shell before any script of the page ran: the page is drawn without compositing.
  console.info(`placeholder: compositing ${document.documentElement.dataset.compositing ?? 'on'}`);
  document.getElementById('command-name').textContent = COMMAND;
  document.getElementById('close').addEventListener('click', () => {
    bridge.invoke('plugin:window|close', { label: bridge.windowLabel }).catch((e) => console.error('placeholder: close failed', e));
  });
  // Restarting never answers: the launcher's process is replaced.
  const restart = document.getElementById('restart');
  restart.addEventListener('click', () => {
    console.info('placeholder: restarting');
    bridge.invoke('restart_app').catch((e) => console.error('placeholder: restart failed', e));
  });
  // At the left end of the title bar, the button keeps its place whatever the window's width.
  const box = restart.getBoundingClientRect();
  console.info(`placeholder: restart button at ${Math.round(box.x + box.width / 2)} ${Math.round(box.y + box.height / 2)}`);

  await bridge.event.listen(EVENT, (message) => {
    const text = JSON.stringify(message.payload);
    show('event', `${message.event}: ${text}`, 'ok');
    console.info(`placeholder: event ${message.event} ${text}`);
  });

  try {
    const value = await bridge.invoke(COMMAND, ARGS);
    const text = JSON.stringify(value, null, 2);
    show('command', text, 'ok');
    console.info(`placeholder: ${COMMAND} resolved ${JSON.stringify(value)}`);
  } catch (error) {
    const text = typeof error === 'string' ? error : JSON.stringify(error);
    show('command', text, 'error');
    console.info(`placeholder: ${COMMAND} rejected ${text}`);
  }

  // Whether the update-signing variables are set (never their values): the launcher takes them
  // out of its environment at start, and a restart hands them on to the new image.
  const signing = await bridge.invoke('get_signing_status');
  console.info(`placeholder: signing variables missing ${JSON.stringify(signing.missingEnvVars)}`);

  await showLogo();

  const version = await bridge.invoke('plugin:app|version');
  document.getElementById('version').textContent = `v${version}`;

  // The core sends the event back from its own threads to every subscription of the page.
  await bridge.event.emit(EVENT, { from: 'core', version });
}

// A game picture from the data directory, through the local-file scheme.
async function showLogo() {
  let url;
  try {
    url = await bridge.invoke('get_asset_path', { gameUid: LOGO_GAME, assetType: 'logo' });
  } catch (error) {
    console.info(`placeholder: no logo (${error})`);
    return;
  }
  const img = document.getElementById('logo');
  img.addEventListener('load', () => console.info(`placeholder: logo loaded ${img.naturalWidth}x${img.naturalHeight}`));
  img.addEventListener('error', () => console.info('placeholder: logo failed'));
  img.src = bridge.fileUrlToAssetUrl(url);
  img.hidden = false;
}

main().catch((error) => console.error('placeholder: failed', error));
