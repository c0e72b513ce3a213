/*
 * Balances a successful CoInitializeEx, S_FALSE included, with one CoUninitialize on destruction.
 */
#include "com_apartment.h"

#include <objbase.h>

ComApartment::ComApartment()
    : m_entered(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)))
{
}

ComApartment::~ComApartment()
{
    if (m_entered)
        CoUninitialize();
}
