// A frame inside the app's page, even from the app's own origin, gets nothing through the bridge:
// only the page's main frame carries it. The frame tells its parent what it got.
const report = (text) => parent.postMessage({ frameCall: text }, location.origin);
const handlers = window.webkit && window.webkit.messageHandlers;
if (!handlers || !handlers.kestro) {
  report('refused: no bridge in the frame');
} else {
  handlers.kestro
    .postMessage({ cmd: 'get_settings', args: '{}' })
    .then((value) => report(`answered ${JSON.stringify(value)}`), (error) => report(`refused: ${error.message}`));
}
