#pragma once
// One multisample (a kit piece's stroke: its layers and slots) as the
// services object's stack table holds it. The sample-data layer implements
// it; it is declared here because the services object hands stacks out.

/** A multisample of the stack table. */
class iMultiSample
{
public:
    virtual ~iMultiSample() = default;
    /** The playback pitch factor (1 plays at the recorded pitch). */
    virtual double GetPitch() = 0;
    /** Sets the playback pitch factor. */
    virtual void SetPitch(double pitch) = 0;
};
