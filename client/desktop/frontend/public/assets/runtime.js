// The window shell's page runtime: the page's side of the desktop program's bridge.
//
// Calls are requests to the shell's runtime-call endpoint on the page's own origin: a POST whose
// body is the JSON text of a runtime call,
//   {"object":0,"method":0,"args":{"call-id":"<id>","methodName":"<bound method>","args":[<argument>]}}
// answered with the method's result as JSON. Any other answer (a refused or failed call) rejects
// the promise with the answer's text.
//
// Events come the other way: the top document always keeps one request to the shell's event
// endpoint open, which the program answers with the events published since its last answer,
//   [{"name":"<event name>","datum":<datum>}, ...]
// and every listener registered with on() for that name receives the datum.
(function () {
  'use strict';
  if (window.kestroveShell) return;

  var CALL_PATH = '/kestrove/runtime';
  var EVENT_PATH = '/kestrove/events';
  var listeners = new Map();
  var nextCall = 1;

  function call(methodName, args) {
    var message = JSON.stringify({
      object: 0,
      method: 0,
      args: { 'call-id': 'call-' + nextCall++, methodName: methodName, args: args },
    });
    return fetch(CALL_PATH, { method: 'POST', body: message, cache: 'no-store' }).then(function (response) {
      return response.text().then(function (text) {
        if (!response.ok) throw new Error(text.replace(/\n+$/, ''));
        return JSON.parse(text);
      });
    });
  }

  function on(name, listener) {
    var set = listeners.get(name);
    if (!set) {
      set = new Set();
      listeners.set(name, set);
    }
    set.add(listener);
    return function () {
      set.delete(listener);
    };
  }

  function emit(name, datum) {
    var set = listeners.get(name);
    if (!set) return;
    Array.from(set).forEach(function (listener) {
      try {
        listener(datum);
      } catch (error) {
        // One failing listener must not keep the datum from the others.
        setTimeout(function () {
          throw error;
        });
      }
    });
  }

  // One request at a time; after a failed one (the program is ending, or the document is being
  // left) the next waits a little longer each time, up to two seconds.
  var failures = 0;
  function listen() {
    fetch(EVENT_PATH, { cache: 'no-store' })
      .then(function (response) {
        if (!response.ok) throw new Error('the event endpoint answered ' + response.status);
        return response.json();
      })
      .then(
        function (events) {
          failures = 0;
          events.forEach(function (event) {
            emit(event.name, event.datum);
          });
          listen();
        },
        function () {
          failures = Math.min(failures + 1, 8);
          setTimeout(listen, 250 * failures);
        },
      );
  }
  if (window.top === window) listen();

  Object.defineProperty(window, 'kestroveShell', {
    value: Object.freeze({ call: call, on: on }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
