// Runs around every unit test: a test fails when a function it scripted on the fake core gave an
// answer unlike the core's. That call failed in the code under test, which may have taken the
// failure in its stride and let the test pass on an answer the launcher never gives.
import { afterEach, expect } from 'vitest';
import { FakeCore } from '@/bridge/fake/fakeCore';

afterEach(() => {
  expect(FakeCore.misfits.splice(0), "scripted answers unlike the core's").toEqual([]);
});
