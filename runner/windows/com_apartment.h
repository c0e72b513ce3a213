#pragma once

// Makes the calling thread a single-threaded COM apartment for the object's lifetime, as the
// window, the clipboard and the file dialogs need.
class ComApartment
{
public:
    ComApartment();
    ~ComApartment();
    ComApartment(const ComApartment &) = delete;
    ComApartment &operator=(const ComApartment &) = delete;

    // False when the thread already was a multi-threaded apartment.
    bool isEntered() const { return m_entered; }

private:
    bool m_entered;
};
