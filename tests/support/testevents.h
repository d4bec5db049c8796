// Declares TestEvents, which delivers pending events so tests can check that nothing happened without sleeping.
#pragma once

class TestEvents
{
public:
    // Delivers every event, queued call and due zero-timer already posted to this thread, and what
    // those post in turn. A signal that is still not emitted afterwards was never going to be,
    // unless another thread or a real timer had to send it.
    static void drainPosted();

    // Lets every timer of this thread that is already running with an interval of at most
    // `intervalMs` fire, then drains what those posted. The event loop fires timers in the order
    // they fall due, so a check after this does not depend on how loaded the machine is.
    static void passTimersOf(int intervalMs);
};
